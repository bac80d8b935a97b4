// The record is plain data; this unit keeps the header compiling on its own.
#include "hzn/hzn_firewall/hzn_firewall_typedef/typedef.h"
