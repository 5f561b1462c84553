// The test server's languages: the server's own automation and PLC runtime (installed by its
// start-up), the instruction-list executor included; the neighbour fake of the motion family
// comes with server_fake_language (testing/fake_language_mov.*).
