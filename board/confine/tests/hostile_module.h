// What the hostile modules share: the module interface's exports, built to
// docs/module-abi.md, around one deed each. A hostile module is a plug-in
// from anywhere that uses the C library as it likes; the tests run each
// confined and unconfined and look for what its deed left behind.
#pragma once

// The deed, done inside module_main: argv[1] onwards as the module got them.
void hostile_deed(int argc, char** argv);

// Draws `text` through host_print, so that the screen shows how far the deed got.
void hostile_draw(const char* text);

// Draws the first bytes read from `fd` (printable ones as they are) and
// closes it; "cannot open" when `fd` is negative, an open that failed.
void hostile_show(int fd);
