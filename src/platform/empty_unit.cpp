// Gives every library at least one translation unit, so a subsystem whose
// records all live in headers still forms a library.
