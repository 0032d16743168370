// A passthrough file system for the fault tests: it shows the files of a
// backing directory and fails reads of chosen byte ranges with EIO, as a
// disk with bad sectors does.
//
//     fuse_faults BACKING MOUNTPOINT [FUSE OPTIONS]
//
// A file `.faults` in any directory of BACKING names the bad ranges of
// the files beside it, one a line: NAME OFFSET LENGTH. It is read again
// whenever a file is opened, so a test sets the faults before it starts a
// program on the file. Any read that touches a bad byte fails whole. Every
// read goes to the backing file (direct I/O, no caching by the kernel), so
// a retried read meets the fault again. Mounting BACKING twice presents the
// same files under two mounts, each with its own device and inode numbers.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

struct bad_range {
    std::int64_t begin;
    std::int64_t end;
};

struct open_file {
    int fd = -1;
    std::vector<bad_range> bad;
};

const std::string& backing() { return *static_cast<std::string*>(fuse_get_context()->private_data); }

std::string real(const char* path) { return backing() + path; }

// The bad ranges that `.faults` beside `path` gives it.
std::vector<bad_range> faults_of(const char* path) {
    std::string p = path;
    std::size_t slash = p.rfind('/');
    std::string dir = p.substr(0, slash + 1);
    std::string name = p.substr(slash + 1);
    std::vector<bad_range> bad;
    std::ifstream in(backing() + dir + ".faults");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string n;
        std::int64_t offset = 0, length = 0;
        if (fields >> n >> offset >> length && n == name && length > 0) bad.push_back({offset, offset + length});
    }
    return bad;
}

open_file* file_of(fuse_file_info* fi) { return reinterpret_cast<open_file*>(static_cast<std::uintptr_t>(fi->fh)); }

int keep_open(fuse_file_info* fi, int fd, const char* path) {
    if (fd < 0) return -errno;
    auto f = std::make_unique<open_file>();
    f->fd = fd;
    f->bad = faults_of(path);
    fi->fh = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(f.release()));
    fi->direct_io = 1;
    return 0;
}

int result(int r) { return r < 0 ? -errno : 0; }

void* on_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->direct_io = 1;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi != nullptr) return result(fstat(file_of(fi)->fd, st));
    return result(lstat(real(path).c_str(), st));
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    DIR* d = opendir(real(path).c_str());
    if (d == nullptr) return -errno;
    while (dirent* e = readdir(d)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(d);
    return 0;
}

int on_open(const char* path, fuse_file_info* fi) { return keep_open(fi, open(real(path).c_str(), fi->flags), path); }

int on_create(const char* path, mode_t mode, fuse_file_info* fi) {
    return keep_open(fi, open(real(path).c_str(), fi->flags | O_CREAT, mode), path);
}

int on_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    open_file* f = file_of(fi);
    for (const bad_range& b : f->bad) {
        if (offset < b.end && b.begin < offset + static_cast<off_t>(size)) return -EIO;
    }
    ssize_t got = pread(f->fd, buf, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int on_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    ssize_t put = pwrite(file_of(fi)->fd, buf, size, offset);
    return put < 0 ? -errno : static_cast<int>(put);
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi != nullptr) return result(ftruncate(file_of(fi)->fd, size));
    return result(truncate(real(path).c_str(), size));
}

int on_release(const char*, fuse_file_info* fi) {
    std::unique_ptr<open_file> f(file_of(fi));
    close(f->fd);
    return 0;
}

int on_fsync(const char*, int, fuse_file_info* fi) { return result(fsync(file_of(fi)->fd)); }
int on_unlink(const char* path) { return result(unlink(real(path).c_str())); }
int on_mkdir(const char* path, mode_t mode) { return result(mkdir(real(path).c_str(), mode)); }
int on_rmdir(const char* path) { return result(rmdir(real(path).c_str())); }
int on_rename(const char* from, const char* to, unsigned int flags) {
    if (flags != 0) return -EINVAL;
    return result(rename(real(from).c_str(), real(to).c_str()));
}
int on_chmod(const char* path, mode_t mode, fuse_file_info*) { return result(chmod(real(path).c_str(), mode)); }
int on_utimens(const char* path, const timespec tv[2], fuse_file_info*) {
    return result(utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}
int on_statfs(const char* path, struct statvfs* st) { return result(statvfs(real(path).c_str(), st)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT [FUSE OPTIONS]\n", argv[0]);
        return 2;
    }
    char resolved[PATH_MAX];
    if (realpath(argv[1], resolved) == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::string root = resolved;
    fuse_operations ops{};
    ops.init = on_init;
    ops.getattr = on_getattr;
    ops.readdir = on_readdir;
    ops.open = on_open;
    ops.create = on_create;
    ops.read = on_read;
    ops.write = on_write;
    ops.truncate = on_truncate;
    ops.release = on_release;
    ops.fsync = on_fsync;
    ops.unlink = on_unlink;
    ops.mkdir = on_mkdir;
    ops.rmdir = on_rmdir;
    ops.rename = on_rename;
    ops.chmod = on_chmod;
    ops.utimens = on_utimens;
    ops.statfs = on_statfs;
    // The backing directory is this program's own argument, not FUSE's.
    std::vector<char*> args = {argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, &root);
}
