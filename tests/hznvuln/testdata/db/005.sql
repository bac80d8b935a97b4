-- SCA only: no vulnerability row.
INSERT INTO sca_policy VALUES ('cis_debian','CIS Debian Linux','cis_debian.yml','d','r');
INSERT INTO sca_check VALUES (1,1,'cis_debian','Ensure A','desc a','why a','fix a','https://a','failed','');
