// The DOS interface's duplicate report.
#pragma once

struct run_options;

// Print every run of records with the same name, in the order of the index DSN,
// as one numbered group. The result is that of closing the database; *failed is
// set when a record could not be read and the report ended early (said in the log).
int print_report(const run_options *opt, bool *failed);
