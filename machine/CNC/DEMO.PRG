; DEMO.PRG: the sample machine's part program on CNC head 0 (X 0..1000, Y 0..600, Z 0..-300).
; Tool 2 (tool.dat, radius 2) runs the G41 square 2 mm left of its contour.
; I and J are absolute centres (G62 mode 1, the head's start-up mode).
T2
S1000 M3
M8
G0 X20 Y20 Z-5
G1 Z-10 F1200
G1 X60 F3000
G3 X80 Y40 I60 J40
G2 X100 Y20 R20
G1 X110
G0 X120 Y10
G41 G1 X130 Y20 F2000
G1 X150
G1 Y40
G1 X130
G1 Y20
G40 G1 X120 Y10
G0 Z-5
M5
M9
G0 X20 Y20 Z0
M30
