// Kept statements as mxledger 1.2 stored them: the text alone.
#pragma once

#include <string_view>

#include "ledger.h"

// The statement of a row of mxledger_kept that mxledger 1.2 wrote (`text`
// in its statement column, its other columns empty), as this version
// makes it; false for a text that 1.2 never kept.
bool legacy_statement(std::string_view text, bool newest_row_only, statement_buffers *out);
