/* Compiled as strict C99: the module interface must stay plain C. */
#include "dv_config.h"
#include "dv_http.h"
#include "dv_module.h"
#include "dv_server.h"

static int check_types(dv_config* c, dv_config_entry* e, dv_tool* t, dv_http_request* rq, dv_http_response* rs) {
    dv_mod_init_t i = 0;
    dv_mod_config_t f = 0;
    dv_mod_request_t r = 0;
    (void)i;
    (void)f;
    (void)r;
    /* Passed by address, so its type must match the out-parameter of dv_request_host exactly; C
       does not convert between char** and const char**. */
    const char* name = 0;
    int port = 0;
    (void)dv_request_host(&name, &port);
    (void)dv_request_socket();
    (void)dv_request_entry();
    return (dv_config_current() == e) + dv_config_line() + c->module_count + e->dir_count + (t->log != 0) +
           (rq->path != 0) + rs->status + DV_DIR_DENY + _DV_CONFIG_ERROR;
}

/* External linkage keeps the static check_types in use. The null arguments only satisfy the
   compiler: running this would dereference them. */
int headers_are_c_check(void) { return check_types(0, 0, 0, 0, 0); }
