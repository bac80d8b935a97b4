INSERT INTO vuln_cves VALUES ('bash','5.1','amd64','CVE-2022-3715','2024-01-01','High',4.6,7.8,'r','PACKAGE','VALID','https://nvd/3715','less than 5.2','CVE-2022-3715 affects bash','2022-01-01','2022-01-02');
INSERT INTO sca_policy VALUES ('cis_debian','CIS Debian Linux','cis_debian.yml','d','r');
INSERT INTO sca_check VALUES (1,1,'cis_debian','Ensure A','desc a','why a','fix a','https://a','passed','');
