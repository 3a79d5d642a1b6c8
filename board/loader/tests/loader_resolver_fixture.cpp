// Modules whose code the dynamic loader would run as it maps them, before
// any filter: RESOLVER_EXPORTED makes module_main itself an IFUNC (its
// resolver runs at the host's lookup of it); otherwise a function of its
// own that module_main calls is one (its resolver runs at the relocation).
// Each resolver opens a file, as a hostile one would.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "testkit/fixture_exports.h"

namespace {

// What module_main ends up calling, or is.
int16_t resolver_target(int16_t, char**) {
    return 0;
}

}  // namespace

extern "C" {

// The resolver: the dynamic loader calls it for the function's address.
__attribute__((used)) int16_t (*resolver_pick())(int16_t, char**) {
    const int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return &resolver_target;
}

#if defined(RESOLVER_EXPORTED)
__attribute__((visibility("default"), ifunc("resolver_pick"))) int16_t module_main(int16_t argc, char** argv);
#else
__attribute__((visibility("hidden"), ifunc("resolver_pick"))) int16_t resolver_inner(int16_t argc, char** argv);

__attribute__((visibility("default"))) int16_t module_main(int16_t argc, char** argv) {
    return resolver_inner(argc, argv);
}
#endif
}
