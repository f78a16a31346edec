/* Defines nothing: its dependencies (libopengl32.so, then the system GL library) are the point. */
typedef int zyk_gl_helper_is_empty;
