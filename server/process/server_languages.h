#pragma once
// The languages of the server program: the automation runtime behind the executive's seam and
// the boot programs' view of it, installed by the server's start-up (not by the host tests,
// which bring their own).
void InstallServerLanguages();
void UninstallServerLanguages();
