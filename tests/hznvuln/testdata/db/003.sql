-- Vulnerabilities only: no SCA scan has run on this agent yet.
INSERT INTO vuln_cves VALUES ('vim','8.2','amd64','CVE-2022-0003','t','Medium',4.0,5.5,'r','PACKAGE','VALID','https://nvd/v','less than 9.0','CVE-2022-0003 affects vim','p','u');
