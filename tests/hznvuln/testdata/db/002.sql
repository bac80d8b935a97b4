INSERT INTO vuln_cves VALUES ('openssl','1.1.0','amd64','CVE-2020-0004','t','High',5.0,7.2,'r','PACKAGE','FIXED','https://nvd/4b','less than 1.1.2','CVE-2020-0004 affects openssl','p','u');
INSERT INTO vuln_cves VALUES ('libc','2.30','amd64','CVE-2020-0001','t','Low',2.1,3.9,'r','PACKAGE','FIXED','https://nvd/1','less than 2.32','CVE-2020-0001 affects libc','p','u');
INSERT INTO vuln_cves VALUES ('curl','7.0','amd64','CVE-HOST-2','t','High',5.0,7.5,'r','PACKAGE','VALID','https://nvd/h','less than 7.1','CVE-HOST-2 affects curl','p','u');
INSERT INTO vuln_cves VALUES ('sudo','1.8','amd64','CVE-2021-0001,CVE-2021-0002','t','High',5.0,9.8,'r','PACKAGE','VALID','https://nvd/s','less than 1.9','sudo heap overflow','p','u');
INSERT INTO sca_policy VALUES ('cis_debian','CIS Debian Linux v2','cis_debian.yml','d','r');
INSERT INTO sca_check VALUES (1,1,'cis_debian','Ensure A','other desc','other why','other fix','o','Failed','');
INSERT INTO sca_check VALUES (2,1,'cis_debian','Ensure G','desc g','why g','fix g','g','Fail','');
INSERT INTO sca_check VALUES (3,1,'cis_debian','Ensure H','desc h','why h','fix h','h','Pass','');
