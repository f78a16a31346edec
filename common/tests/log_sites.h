// The call sites of log_sites_test.cpp and log_sites_other.cpp, one of each kind per file.
#pragma once

bool this_file_first_time();
void this_file_paced_line();
bool other_file_first_time();
void other_file_paced_line();
