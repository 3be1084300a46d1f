/* Server operations: start-up, listeners, responses, the request handler,
 * the directory index and the MIME and icon lookups. Each has a header of
 * its own; this one includes them all, for callers of many of them. */
#ifndef DV_SERVER_H
#define DV_SERVER_H

#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <time.h>

#include "dv_config.h"
#include "dv_http.h"

#include "dirindex.h"
#include "dirindex_text.h"
#include "handler.h"
#include "mime.h"
#include "response.h"
#include "response_error.h"
#include "server.h"
#include "signature.h"
#include "startup.h"
#include "transport.h"
#include "version.h"

#endif
