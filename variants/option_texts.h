// The option texts of the builds, in the markup of the toolkit: the label
// between ">" and "<" on blue when selected, on black with blanks when not.
#pragma once

// Ja, Nein and Cont.
constexpr const char* JA_SELECTED = "@9@>@27@  J@31@a  @9@<";
constexpr const char* JA_PLAIN = "@11@   J@15@a  @9@ ";
constexpr const char* NEIN_SELECTED = "@9@>@27@ N@31@ein @9@<";
constexpr const char* NEIN_PLAIN = "@11@ N@15@ein  ";
constexpr const char* CONT_SELECTED = "@9@>@27@ C@31@ont @9@<";
constexpr const char* CONT_PLAIN = "@11@ C@15@ont  ";

// Yes and No.
constexpr const char* YES_SELECTED = "@9@>@27@  Y@31@es  @9@<";
constexpr const char* YES_PLAIN = "@11@   Y@15@es  @9@ ";
constexpr const char* NO_SELECTED = "@9@>@27@  N@31@o  @9@<";
constexpr const char* NO_PLAIN = "@11@  N@15@o   ";
