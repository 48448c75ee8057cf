/* The floor for any program that submits one statement at a time: reads
 * statements, one per line, and sends each with mysql_query. */
#include <mysql.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
	static char line[8192];
	MYSQL *db = mysql_init(NULL);
	if (!mysql_real_connect(db, NULL, "root", NULL, "mail", 0, NULL, 0)) {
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
