-- mxledger-web's account, beside the one dbconfig-common made for
-- mxledger (found the way grants.sql finds it): the same name with "_web"
-- after it, the same host, SELECT on the database only. Its password is
-- worked out from mxledger's (a one-way hash), so that postinst, which
-- knows mxledger's, writes the same into /etc/orvane.conf.
SET @mxledger = (SELECT GRANTEE FROM information_schema.SCHEMA_PRIVILEGES
	WHERE TABLE_SCHEMA = DATABASE() AND GRANTEE LIKE CONCAT('''', '_DBC_DBUSER_', '''@%') LIMIT 1);
SET @web = CONCAT('''', '_DBC_DBUSER_', '_web''@', SUBSTRING_INDEX(@mxledger, '@', -1));
SET @create = CONCAT('CREATE OR REPLACE USER ', @web, ' IDENTIFIED BY ''',
	LEFT(SHA2(CONCAT('mxledger-web ', '_DBC_DBPASS_'), 256), 24), '''');
PREPARE s FROM @create;
EXECUTE s;
SET @grant = CONCAT('GRANT SELECT ON `', DATABASE(), '`.* TO ', @web);
PREPARE s FROM @grant;
EXECUTE s;
DEALLOCATE PREPARE s;
