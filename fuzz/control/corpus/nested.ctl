defaultimagetype pbm
filename ./b.pgm
filename ./c.ppm
defaultimagetypeverylong
filename ./input.ctl
