// page_fs.js: the file system of avirebuild in the page's Web Worker,
// linked into avirebuild-page.js (--pre-js), so that the program reads and
// writes through POSIX calls as on any other system.
//
// The worker makes the module with a job:
//
//     createAvirebuild({pageJob: {
//         file,      // the File to rebuild: read in slices, never whole
//         reference, // null, or {file, path}: a File for --like, read the
//                    // same way, at `path` in the working folder (its
//                    // name, or a folder and its name where the two
//                    // files have the same name)
//         output,    // a FileSystemSyncAccessHandle of the origin-private
//                    // file system, for the file the program makes
//         onRead,    // (end) after each read of the file: how far it reached
//         onCreate,  // () when the program creates its output
//         onRemove,  // () when the program removes its output again
//         stats,     // an object to count the reads and writes in, or null
//     }, ...})
//
// and the program sees its working folder, /work, holding the file under
// its own name, and the reference where its path says. The first file the program creates there is written
// straight into `output`, at the offsets it asks for, so that the header
// rewritten at the end lands where it belongs and memory holds none of
// it. The folder takes no other new file, and nothing else is writable.
Module['preRun'] = Module['preRun'] || [];
Module['preRun'].push(function () {
    FS.mkdir('/work');
    FS.mount(PAGEFS, Module['pageJob'], '/work');
    FS.chdir('/work');
});

var PAGEFS = {
    DIR_MODE: 16384 | 511,   // S_IFDIR | 0777
    FILE_MODE: 32768 | 438,  // S_IFREG | 0666
    // The C library's errno values (WASI's numbers).
    errno: { EACCES: 2, EBADF: 8, EINVAL: 28, EIO: 29, EISDIR: 31, ENOENT: 44, ENOSPC: 51, EPERM: 63 },
    reader: null,
    job: null,

    mount: function (mount) {
        PAGEFS.job = mount.opts;
        if (!PAGEFS.reader) PAGEFS.reader = new FileReaderSync();
        var root = PAGEFS.createNode(null, '/', PAGEFS.DIR_MODE);
        PAGEFS.createFile(root, PAGEFS.job.file.name, PAGEFS.job.file);
        var reference = PAGEFS.job.reference;
        if (reference) {
            var names = reference.path.split('/');
            var folder = root;
            for (var i = 0; i + 1 < names.length; ++i) folder = PAGEFS.createNode(folder, names[i], PAGEFS.DIR_MODE);
            PAGEFS.createFile(folder, names[names.length - 1], reference.file);
        }
        return root;
    },

    // A file to read: `blob`, read in pieces (see piece below).
    createFile: function (parent, name, blob) {
        var node = PAGEFS.createNode(parent, name, PAGEFS.FILE_MODE);
        node.blob = blob;
        node.pieces = [];  // {start, bytes}, the one used last at the end
        node.kept = 0;     // bytes in pieces
        return node;
    },

    createNode: function (parent, name, mode) {
        var node = FS.createNode(parent, name, mode, 0);
        node.node_ops = PAGEFS.node_ops;
        node.stream_ops = PAGEFS.stream_ops;
        node.timestamp = Date.now();
        node.contents = FS.isDir(mode) ? {} : null;
        if (parent) parent.contents[name] = node;
        return node;
    },

    // Runs an operation of the access handle: a failure of the storage
    // (QuotaExceededError when the disk or the origin's quota is full) is
    // the program's ENOSPC, any other its EIO.
    io: function (operation) {
        try {
            return operation();
        } catch (e) {
            if (e instanceof FS.ErrnoError) throw e;
            throw new FS.ErrnoError(e && e.name === 'QuotaExceededError' ? PAGEFS.errno.ENOSPC : PAGEFS.errno.EIO);
        }
    },

    // How many reads of the file and writes of the output there were, of
    // how many bytes, and the milliseconds they took, in job.stats.
    count: function (what, bytes, started) {
        var stats = PAGEFS.job.stats;
        if (!stats) return;
        stats[what + 's'] = (stats[what + 's'] || 0) + 1;
        stats[what + 'Bytes'] = (stats[what + 'Bytes'] || 0) + bytes;
        stats[what + 'Ms'] = (stats[what + 'Ms'] || 0) + (performance.now() - started);
    },

    // The file is read with FileReaderSync, the one synchronous read of a
    // Blob, and each read costs a round trip to the browser's own process:
    // reads of 8 or 16 MiB come at about twice the rate of 1 MiB ones,
    // larger ones no faster (a file of 2 GiB read in runs of 16 MiB took
    // about 0.8 of the time it took in runs of 8 MiB). So where the program
    // goes on through the file from a piece already read (its window
    // moving on, its walk hopping from chunk header to chunk header), the
    // next piece is a run of RUN bytes; a read elsewhere (an index entry's
    // target, a look back) is a piece of what it asks, in whole blocks of
    // LOOK bytes and at most LOOK_MAX, so that it costs a small read and
    // leaves the runs where they are. The pieces used last are kept, up
    // to KEPT bytes a file: two runs and some looks.
    RUN: 16 << 20,
    LOOK: 64 << 10,
    LOOK_MAX: 1 << 20,
    KEPT: 40 << 20,

    // Reads [start, end) of the file.
    slice: function (blob, start, end) {
        var started = performance.now();
        var bytes = new Uint8Array(PAGEFS.reader.readAsArrayBuffer(blob.slice(start, end)));
        PAGEFS.count('read', bytes.length, started);
        return { start: start, bytes: bytes };
    },

    // Frees the memory of a slice no longer needed, at once. FileReaderSync
    // hands each slice over in a new ArrayBuffer, which otherwise only a
    // full garbage collection frees; while the program runs the worker
    // never returns to its event loop, and such collections come late, so
    // that hundreds of MiB of old slices would wait for one. An
    // ArrayBuffer transferred away with a message is the message's; a
    // message to a port whose other end is closed is thrown away whole,
    // with its memory. (Once the worker has been back in its event loop
    // the port may have learnt that its peer is gone and take no message:
    // the buffer then stays as it was, and a new channel is made.)
    sink: null,
    drop: function (piece) {
        var buffer = piece.bytes.buffer;
        for (var attempt = 0; attempt < 2 && buffer.byteLength !== 0; ++attempt) {
            if (!PAGEFS.sink) {
                PAGEFS.sink = new MessageChannel();
                PAGEFS.sink.port2.close();
            }
            PAGEFS.sink.port1.postMessage(null, [buffer]);
            if (buffer.byteLength !== 0) PAGEFS.sink = null;
        }
    },

    // The bytes of the file of `node` at `at`, as many as one piece holds
    // from there (at most `want` are needed): a piece kept or a new one.
    piece: function (node, at, want) {
        var blob = node.blob;
        var pieces = node.pieces;
        var onward = false;
        for (var i = pieces.length - 1; i >= 0; --i) {
            var p = pieces[i];
            var end = p.start + p.bytes.length;
            if (at >= p.start && at < end) {
                pieces.splice(i, 1);
                pieces.push(p);
                return p;
            }
            if (at >= end - PAGEFS.LOOK && at < end + PAGEFS.RUN) onward = true;
        }
        var start = at - at % PAGEFS.LOOK;
        var size = PAGEFS.RUN;
        if (!onward) {
            var blocks = Math.ceil((at + want - start) / PAGEFS.LOOK);
            size = Math.min(PAGEFS.LOOK_MAX, blocks * PAGEFS.LOOK);
        }
        var fresh = PAGEFS.slice(blob, start, Math.min(start + size, blob.size));
        pieces.push(fresh);
        node.kept += fresh.bytes.length;
        while (node.kept > PAGEFS.KEPT && pieces.length > 1) {
            var old = pieces.shift();
            node.kept -= old.bytes.length;
            PAGEFS.drop(old);
        }
        return fresh;
    },

    // Lets go of every piece of the file of `node`, once the program is
    // done with it.
    forget: function (node) {
        node.pieces.forEach(PAGEFS.drop);
        node.pieces = [];
        node.kept = 0;
    },

    size: function (node) {
        if (node.blob) return node.blob.size;
        if (node.handle) return node.handle.getSize();
        return 4096;
    },

    node_ops: {
        getattr: function (node) {
            var size = PAGEFS.size(node);
            var time = new Date(node.timestamp);
            return {
                dev: 1, ino: node.id, mode: node.mode, nlink: 1, uid: 0, gid: 0, rdev: 0, size: size,
                atime: time, mtime: time, ctime: time, blksize: 4096, blocks: Math.ceil(size / 4096),
            };
        },
        setattr: function (node, attr) {
            if (attr.size !== undefined) {
                if (!node.handle) throw new FS.ErrnoError(PAGEFS.errno.EPERM);
                PAGEFS.io(function () { node.handle.truncate(attr.size); });
            }
            if (attr.timestamp !== undefined) node.timestamp = attr.timestamp;
        },
        lookup: function (parent, name) {
            throw FS.genericErrors[PAGEFS.errno.ENOENT];
        },
        mknod: function (parent, name, mode, dev) {
            // The one output, in the working folder.
            if (!FS.isFile(mode) || parent.parent !== parent || !PAGEFS.job.output || PAGEFS.job.taken) {
                throw new FS.ErrnoError(PAGEFS.errno.EACCES);
            }
            PAGEFS.job.taken = true;
            var node = PAGEFS.createNode(parent, name, PAGEFS.FILE_MODE);
            node.handle = PAGEFS.job.output;
            PAGEFS.io(function () { node.handle.truncate(0); });
            if (PAGEFS.job.onCreate) PAGEFS.job.onCreate(name);
            return node;
        },
        unlink: function (parent, name) {
            var node = parent.contents[name];
            if (!node || !node.handle) throw new FS.ErrnoError(PAGEFS.errno.EACCES);
            delete parent.contents[name];
            if (PAGEFS.job.onRemove) PAGEFS.job.onRemove(name);
        },
        rename: function () {
            throw new FS.ErrnoError(PAGEFS.errno.EPERM);
        },
        rmdir: function () {
            throw new FS.ErrnoError(PAGEFS.errno.EPERM);
        },
        readdir: function (node) {
            return ['.', '..'].concat(Object.keys(node.contents));
        },
        symlink: function () {
            throw new FS.ErrnoError(PAGEFS.errno.EPERM);
        },
        readlink: function () {
            throw new FS.ErrnoError(PAGEFS.errno.EINVAL);
        },
    },

    stream_ops: {
        read: function (stream, buffer, offset, length, position) {
            var node = stream.node;
            if (node.handle) {
                return PAGEFS.io(function () {
                    return node.handle.read(buffer.subarray(offset, offset + length), { at: position });
                });
            }
            if (!node.blob) throw new FS.ErrnoError(PAGEFS.errno.EISDIR);
            // A File that cannot be read (changed or removed since it was
            // chosen) is the program's EIO.
            return PAGEFS.io(function () {
                var done = 0;
                while (done < length && position + done < node.blob.size) {
                    var at = position + done;
                    var piece = PAGEFS.piece(node, at, length - done);
                    var from = at - piece.start;
                    var n = Math.min(piece.bytes.length - from, length - done);
                    if (n <= 0) break;
                    buffer.set(piece.bytes.subarray(from, from + n), offset + done);
                    done += n;
                }
                if (PAGEFS.job.onRead && node.blob === PAGEFS.job.file) PAGEFS.job.onRead(position + done);
                return done;
            });
        },
        close: function (stream) {
            if (stream.node.blob) PAGEFS.forget(stream.node);
        },
        write: function (stream, buffer, offset, length, position) {
            var node = stream.node;
            if (!node.handle) throw new FS.ErrnoError(PAGEFS.errno.EBADF);
            var started = performance.now();
            return PAGEFS.io(function () {
                var done = 0;
                while (done < length) {
                    var n = node.handle.write(buffer.subarray(offset + done, offset + length), { at: position + done });
                    if (n <= 0) throw new FS.ErrnoError(PAGEFS.errno.ENOSPC);
                    done += n;
                }
                PAGEFS.count('write', done, started);
                return done;
            });
        },
        llseek: function (stream, offset, whence) {
            var position = offset;
            if (whence === 1) {         // SEEK_CUR
                position += stream.position;
            } else if (whence === 2) {  // SEEK_END
                position += PAGEFS.size(stream.node);
            }
            if (position < 0) throw new FS.ErrnoError(PAGEFS.errno.EINVAL);
            return position;
        },
        fsync: function (stream) {
            if (stream.node.handle) PAGEFS.io(function () { stream.node.handle.flush(); });
            return 0;
        },
    },
};
