# The command-line test has a helper mode of its own (a main that re-runs itself).
# Xvfb servers of the window tests are started by the tests themselves (free displays).
find_program(REMOTESEAT_XVFB Xvfb REQUIRED)
