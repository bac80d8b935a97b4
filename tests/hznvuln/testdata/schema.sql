-- The tables of an agent database that hznvuln reads; the column order of vuln_cves matters.
CREATE TABLE vuln_cves (
  name TEXT, version TEXT, architecture TEXT, cve TEXT, detection_time TEXT, severity TEXT,
  cvss2_score REAL, cvss3_score REAL, reference TEXT, type TEXT, status TEXT,
  external_references TEXT, condition TEXT, title TEXT, published TEXT, updated TEXT);
CREATE TABLE sca_policy (id TEXT, name TEXT, file TEXT, description TEXT, "references" TEXT);
CREATE TABLE sca_check (
  id INTEGER, scan_id INTEGER, policy_id TEXT, title TEXT, description TEXT, rationale TEXT,
  remediation TEXT, "references" TEXT, result TEXT, reason TEXT);
