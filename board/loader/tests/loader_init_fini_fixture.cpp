// A module whose every initialiser and finaliser writes its own letter to
// descriptor INIT_FINI_FD as it runs: DT_INIT (I), two init-array
// constructors (A, B), two fini-array destructors (a, b) and DT_FINI (F). An initialiser writes its letter in lower case instead when
// it is given any program argument or environment, so that a test sees both
// the order and what each was handed.
#include <unistd.h>

#include "testkit/fixture_exports.h"

namespace {

// Writes `letter` to the test's descriptor.
void init_fini_write(char letter) {
    const ssize_t ignored = write(INIT_FINI_FD, &letter, 1);
    (void)ignored;
}

// Writes `letter`, in lower case when (argc, argv, envp) hand over anything.
void init_fini_told(char letter, int argc, char** argv, char** envp) {
    const bool nothing = argc == 0 && argv != nullptr && argv[0] == nullptr && envp != nullptr && envp[0] == nullptr;
    init_fini_write(nothing ? letter : static_cast<char>(letter - 'A' + 'a'));
}

__attribute__((constructor(101))) void init_fini_first(int argc, char** argv, char** envp) {
    init_fini_told('A', argc, argv, envp);
}

__attribute__((constructor(102))) void init_fini_second(int argc, char** argv, char** envp) {
    init_fini_told('B', argc, argv, envp);
}

__attribute__((destructor(101))) void init_fini_first_undone() {
    init_fini_write('a');
}

__attribute__((destructor(102))) void init_fini_second_undone() {
    init_fini_write('b');
}

}  // namespace

extern "C" {

// DT_INIT and DT_FINI (-Wl,-init, -Wl,-fini).
__attribute__((visibility("default"))) void init_fini_dt_init(int argc, char** argv, char** envp) {
    init_fini_told('I', argc, argv, envp);
}

__attribute__((visibility("default"))) void init_fini_dt_fini() {
    init_fini_write('F');
}

__attribute__((visibility("default"))) int16_t module_main(int16_t, char**) {
    return 0;
}
}
