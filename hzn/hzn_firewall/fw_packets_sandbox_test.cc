// The rows on the sandbox's own netfilter.
#include <gtest/gtest.h>

#include "hzn/hzn_firewall/fw_testing.h"
