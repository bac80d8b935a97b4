#pragma once
// The daily statistics aggregator: a program starts a pass for a date key, hands it alert records,
// and stops it; stopping writes the login-failure, vulnerability and SCA statistics of that key
// under /var/hzn/data/stat/. A listener task of its own routes each record by its rule id to the
// statistic that counts it, so the sender only queues.
//
// The state is process-wide. Init, InitClean and Stop run on one task; Send may run on any task
// between Init and Stop. A send waits only while the queues are full; the listener takes the
// records in batches. A pass that is never stopped writes nothing, and its listener is ended by
// the next Init or at process exit.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_aggregator/hzn_aggregator_typedef/typedef.h"
#include "hzn/hzn_components/c_ossec/alert.h"
#include "kx/error.h"

namespace hzn_aggregator {

// Starts a pass: fixes the date key (empty: today's local date, YYYYMMDD), loads the three
// statistics of that key and starts the listener.
void Init(std::string_view date_key);
// The same, but the day's vulnerability totals start empty instead of from their file.
void InitClean(std::string_view date_key);
// The same, but no statistics file is read: the three statistics of the key are built afresh from
// what is sent.
void InitEmpty(std::string_view date_key);
// What kept the last Init or InitClean from loading a statistics file that exists (not a regular
// file, unreadable, not decodable); empty when each was loaded or absent. Writing over such a file
// would replace counts that could not be read.
kx::Error LoadError();

// Hands a record to the listener through the alert queue; the record is handed over, not copied.
// False when no pass is running (the record is dropped).
bool Send(std::unique_ptr<c_ossec::TAlert> alert);
bool Send(c_ossec::TAlert&& alert);
// Hands over a run of records in their order through the alert queue, with one wait and one wake
// for the whole run; `alerts` is left empty. Records the listener has finished with since the last
// run are added to `done`, their contents stale, for the caller to reuse. False when no pass is
// running (the run is dropped).
bool SendBatch(std::vector<std::unique_ptr<c_ossec::TAlert>>& alerts,
               std::vector<std::unique_ptr<c_ossec::TAlert>>& done);
// The same through the login-failure queue: only login failures are counted from it.
bool SendLoginFailure(std::unique_ptr<c_ossec::TAlert> alert);

// Counts every record sent before it, ends the listener and writes the vulnerability, SCA and
// login-failure files in this order, the last only where its directory exists. The error names
// each file that could not be written, and a pass that is not running (sends were refused). The
// records stay in memory.
kx::Error Finish();
// Finish for callers that do not look at the writes.
void Stop();

// Whether HandlerIn counts a record of this rule id in any statistic; it drops all others, so a
// sender may keep them back.
bool Counts(std::string_view rule_id);
// Whether a rule id is one of the four vulnerability severities (23503 to 23506).
bool IsVulnerabilityRule(std::string_view rule_id);

// Routing of one record by its rule id; the listener's work, also usable without a pass.
void HandlerIn(const c_ossec::TAlert& alert);
void HandlerInLF(const c_ossec::TAlert& alert);

kx::Error ToFileVuln();
kx::Error ToFileSCA();
kx::Error ToFileLoginFailure();

// The current date key and the process-wide records. Read them only while no pass runs.
const std::string& DateKey();
hzn_aggregator_typedef::TVulnerability& Vulnerability();
hzn_aggregator_typedef::TLoginFailure& LoginFailure();
hzn_aggregator_typedef::TSCA& SCA();

}  // namespace hzn_aggregator
