// Stands in for the kernel units until the first of them exists; deleted then.
