// Escaping without a connection, for tests and fuzzing: the client
// library's rules for a single-byte character set with backslash escapes.
#pragma once

unsigned long plain_escape(char *to, const char *from, unsigned long length);
