// The test server's languages: the server's own automation and PLC runtime (installed by its
// start-up), its motion family and its instruction-list executor included; no neighbour fake
// is installed any more.
