/* The floor for any program that submits one statement at a time: reads
 * statements, one per line, and sends each with mysql_query, each its own
 * transaction (autocommit). Usage: bare_loop [HOST PORT USER]; without
 * arguments the default server, as root. */
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
	static char line[8192];
	const char *host = argc > 3 ? argv[1] : NULL, *user = argc > 3 ? argv[3] : "root";
	unsigned port = argc > 3 ? (unsigned)atoi(argv[2]) : 0;
	MYSQL *db = mysql_init(NULL);
	if (!mysql_real_connect(db, host, user, NULL, "mail", port, NULL, 0)) {
		fprintf(stderr, "%s\n", mysql_error(db));
		return 1;
	}
	long failed = 0;
	while (fgets(line, sizeof line, stdin)) {
		line[strcspn(line, "\n")] = '\0';
		if (mysql_query(db, line) != 0)
			failed++;
	}
	mysql_close(db);
	fprintf(stderr, "%ld failed\n", failed);
	return 0;
}
