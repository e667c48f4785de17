// The configuration display (--showcfg): the file as written, includes spliced in, pass
// phrases masked unless --passphrase is given by root.
#pragma once

// Writes the display to standard output, or aborts with a status line.
void showConfig();
