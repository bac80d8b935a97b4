#pragma once
// Day names (the local date as YYYYMMDD) and the OSSEC alert files of a day. Pure functions.
#include <string>

#include "kx/go.h"

namespace hznindexd_hzn {

std::string DayName(const kx::CivilTime& c);
// The calendar day before a day name.
std::string PreviousDay(const std::string& name);
// The calendar day after a day name.
std::string NextDay(const std::string& name);
// "/var/ossec/logs/alerts/2024/May/ossec-alerts-01.json" for "20240501"; the compressed archive
// that OSSEC makes after the day has the same path with ".gz" appended.
std::string DayFile(const std::string& name);

}  // namespace hznindexd_hzn
