// libkyxService.so is assembled from the static libraries of its folders; this
// translation unit only gives the linker something to start from.
