// Stands in for the sources of a group of targets so that their shared
// precompiled header has a target of its own (see ZtTargets.cmake).
