// The one source of the targets that build the shared precompiled headers
// (cmake/vux.cmake); the headers are the point, not this object.
