#include "zeqWebSocket_Protocols.h"
