// The defined names that conditional blocks test. dv_add_define and
// dv_delete_define (dv_config.h) change them; the reader asks these.
#ifndef DV_DEFINES_H
#define DV_DEFINES_H

namespace dv {

// How many names are defined: the slots of config.defined before its null.
int define_count();

// Whether name is one of them.
bool is_defined(const char* name);

}  // namespace dv

#endif
