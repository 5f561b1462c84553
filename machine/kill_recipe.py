#!/usr/bin/python3
# DEMO.PRG killed on its way, the reset, then DEMO.PRG again from the start to its end.
import dbus, time
bus = dbus.SessionBus()
get = lambda path, name: dbus.Interface(bus.get_object('VelomarchSRV.Velomarch', path), name)
factory = get('/VelomarchSRV', 'VelomarchSRV.Factory')
path = factory.CreateInstance()
srv = get(path, 'VelomarchSRV.IVelomarch')
read = lambda axis, kind=1: srv.ReadAxisRegister(1, axis, 0, kind)[1]  # 1: position
def wait(what, done, end=time.monotonic() + 120):
    while not done():
        assert time.monotonic() < end, what
        time.sleep(0.02)
none = dbus.Struct((dbus.UInt16(0), 0, dbus.Int32(0, variant_level=1)), signature='qiv')  # empty
start = lambda: srv.ExecSubSystemProcess(2, 'C:\\CNC\\', 'DEMO.PRG', '', 0, 0, none, 1, -1)
running = lambda: srv.GetSubSystemRunningProcesses(2)[1]  # the count of programs on the head
axes = srv.GetNumberAndNameKindElement(1)[2][2][1::2]
servo_on = lambda: all(int(read(a, 12)) & 0x401 for a in axes)
srv.SystemCommand(2)  # servo on
wait('servo on', servo_on)
assert srv.WriteIO(2, '', 5, 2, 1, 1.0) == (0, 0)  # OUT_CMD.0, the head's run bit
x0 = read('X')
assert start()[::2] == (0, 0), 'the first start'
wait('X moves', lambda: abs(read('X') - x0) > 1)
hr, error = srv.KillSubSystemProcess(2, 'C:\\CNC\\', 'DEMO.PRG')
assert (hr, error) == (0, 0), f'kill: ({hr}, {error})'
wait('the kill', lambda: running() == 0)
print('DEMO.PRG killed on its way')
assert srv.SystemCommand(3) == 0, 'reset'  # every task and program stopped, drives' errors cleared
wait('the machine on after the reset', servo_on)
assert start()[::2] == (0, 0), 'the start after the reset'
wait('the end of DEMO.PRG', lambda: running() == 0)
wait('X, Y, Z settle', lambda: max(abs(read(a) - p) for a, p in zip('XYZ', (20, 20, 0))) < 0.05)
print(f'DEMO.PRG ended with X at {read("X"):.1f}, Y at {read("Y"):.1f}, Z at {read("Z"):.1f}')
srv.WriteIO(2, '', 5, 2, 1, 0.0)
factory.Release(path)
