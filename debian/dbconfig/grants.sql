
-- dbconfig-common made the user with every privilege on the database
-- (which holds mxledger's tables only). mxledger needs four: it
-- writes rows, and reads its place and its kept statements back.
SET @grantee = (SELECT GRANTEE FROM information_schema.SCHEMA_PRIVILEGES
	WHERE TABLE_SCHEMA = DATABASE() AND GRANTEE LIKE CONCAT('''', '_DBC_DBUSER_', '''@%') LIMIT 1);
SET @revoke = CONCAT('REVOKE ALL PRIVILEGES ON `', DATABASE(), '`.* FROM ', @grantee);
PREPARE s FROM @revoke;
EXECUTE s;
SET @grant = CONCAT('GRANT SELECT, INSERT, UPDATE, DELETE ON `', DATABASE(), '`.* TO ', @grantee);
PREPARE s FROM @grant;
EXECUTE s;
DEALLOCATE PREPARE s;
