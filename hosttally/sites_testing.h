// What the tests and the fuzz harness need beyond the program's own calls.
#pragma once

// Forgets every site and frees its records, so that one process can count
// many logs; the program itself counts one and keeps its records to the end.
void reset_sites();
