// remoteseat's key argument (the third of four) leaves the command line before anything else runs.
#pragma once

namespace remoteseat {

// Moves a key argument out of the argument area (also when too many arguments were given: the
// text may still be a key). Runs from the program's .preinit_array, before any library is set up;
// main calls it first as well, which then changes nothing.
void hide_key_argument(int argc, char** argv);

}  // namespace remoteseat
