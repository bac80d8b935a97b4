INSERT INTO vuln_cves VALUES ('bash','5.0','amd64','CVE-2022-3715','t','High',4.6,7.8,'r','PACKAGE','VALID','https://nvd/3715','less than 5.2','CVE-2022-3715 affects bash','p','u');
INSERT INTO sca_policy VALUES ('sshd','SSH hardening','sshd.yml','d','r');
INSERT INTO sca_check VALUES (1,2,'sshd','Ensure root login off','desc','why','fix','https://ssh','passed','');
INSERT INTO sca_check VALUES (2,2,'sshd','Ensure protocol 2','desc','why','fix','https://ssh','failed','');
