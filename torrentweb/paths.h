// paths.h: the daemon's home directory and an absolute-path normaliser.
#ifndef TORRENTWEB_PATHS_H
#define TORRENTWEB_PATHS_H

constexpr int ABS_PATH_SIZE = 4096;

// A malloc'd string: $BTPD_HOME when set, else "<home>/.btpd" with $HOME or, without it,
// the home directory of the user's password entry; nullptr when no home is known.
char* find_btpd_dir();

// Normalises path into out (ABS_PATH_SIZE bytes): absolute, without empty, "." or ".."
// components, without a trailing "/" except for the root. 0; EINVAL for an empty path;
// ENAMETOOLONG when the path (after the current directory for a relative one) exceeds 4095
// characters; the errno of getcwd.
int make_abs_path(const char* path, char* out);

#endif
