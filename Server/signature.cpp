// The server signature, sent in every Server header and shown on error and
// index pages. Start-up fills it once, before any connection process exists.
#include "dv_server.h"

char dv_server[DV_SERVER_SIGNATURE_SIZE];
