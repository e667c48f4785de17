// The configuration display (--showcfg): the configuration file read again into the display
// form, so what is shown is the file as written with its includes spliced in and never any
// loaded certificate, key or CA contents. Pass phrases are masked unless --passphrase is given
// by root.
#pragma once

// Writes a header line and the formatted configuration to standard output, or aborts with exit
// code 3 and a status line (nothing is written to standard output before that).
void showConfig();
