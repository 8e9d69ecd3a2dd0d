// The plugin's shared object: the whole host library (the entry point is in plugin.cpp) and the session library it
// calls. This file only gives the module target a source of its own.
