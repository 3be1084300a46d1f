/* The identity of the server: its version and the platform it names. Plain C. */
#ifndef DV_VERSION_H
#define DV_VERSION_H

#ifdef __cplusplus
extern "C" {
#endif

extern const char* dv_version;  /* "2.03C" */
extern const char* dv_platform; /* "Cygwin" */
const char* dv_get_version(void);
const char* dv_get_platform(void);

#ifdef __cplusplus
}
#endif

#endif
