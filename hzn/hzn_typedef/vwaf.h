/*
 * Holds one site's settings as a plain record and ties its members to their JSON keys, with no
 * checks of the values.
 */
#pragma once
// One site of the WAF configuration file /var/hzn/etc/waf-config.json, which the product writes.
#include <string>
#include <vector>

#include "kx/json.h"

namespace hzn_typedef {

// UseSSL and Ports are text, so code that needs a flag or numbers must convert them. A new member
// joins the JSON only when listed below.
struct TVWAF {
  std::string BaseType;
  std::string VWAFType;
  std::string Source;
  std::string URL;
  std::string Destination;
  std::string UseSSL;
  std::string PathCert;
  std::string PathKey;
  std::string PathChain;
  std::vector<std::string> Ports;
};
KX_JSON(TVWAF, KX_FIELD(BaseType, "base_type"), KX_FIELD(VWAFType, "vwaf_type"),
        KX_FIELD(Source, "source"), KX_FIELD(URL, "url"), KX_FIELD(Destination, "destination"),
        KX_FIELD(UseSSL, "use_ssl"), KX_FIELD(PathCert, "path_cert"),
        KX_FIELD(PathKey, "path_key"), KX_FIELD(PathChain, "path_chain"),
        KX_FIELD(Ports, "ports"))

}  // namespace hzn_typedef
