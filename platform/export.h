// Marks the names a deliverable exports; everything else is hidden (-fvisibility=hidden).
#pragma once

#define ZYK_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define ZYK_EXTERN_C extern "C"
#else
#define ZYK_EXTERN_C
#endif

#define ZYK_API ZYK_EXTERN_C ZYK_EXPORT
