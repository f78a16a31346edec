// The value of hbq_viewer's --sso (it holds the conference key) leaves the command line before
// anything else runs.
#pragma once

// Moves every --sso value out of the argument area. Runs from the program's .preinit_array,
// before any library is set up; main calls it first as well, which then changes nothing.
void hide_sso_argument(int argc, char** argv);
