/* The preloaded front's internals (binder.c, entry_points.c, dlopen_hook.c). */
#ifndef ZYK_OVERLOAD_FRONT_H
#define ZYK_OVERLOAD_FRONT_H

#include <stddef.h>

#include "overload/front/core_api.h"

typedef void* (*front_dlopen_fn)(const char*, int);
/* The system's dlopen (the one after ours). */
front_dlopen_fn front_system_dlopen(void);
/* The dlopen after ours (the system's); never interposed. */
void* front_next_dlopen(const char* file, int mode);
/* Whether the process has loaded any of the system GL libraries. */
int front_any_system_gl_loaded(void);
/* Fills the fields of real; loads libGL.so.1 when no GL library is loaded yet. 0 when a name
 * cannot be bound to a function of the system library (its field is then null). */
int front_bind_system_gl(struct zyk_real_gl* real);
/* The folder of libopengl32.so, without a trailing '/'. 0 when unknown or too long. */
int front_own_dir(char* buf, size_t size);

/* Runs start-up once (binding, core). Every entry point calls it first. */
void front_start(void);

#endif
