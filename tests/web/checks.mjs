// The tally of a web test's checks: each failed one is printed as it
// comes, and the totals at the end decide the exit status.
export function checks() {
    let passed = 0;
    let failed = 0;
    return {
        check(name, ok, detail) {
            if (ok) {
                passed += 1;
            } else {
                failed += 1;
                console.log(`FAILED: ${name}${detail !== undefined && detail !== '' ? `: ${detail}` : ''}`);
            }
        },
        finish() {
            console.log(`${passed} passed, ${failed} failed`);
            process.exit(failed === 0 ? 0 : 1);
        },
    };
}
