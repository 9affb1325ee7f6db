filename
activepagerange
activepagerange 0
filename ./g.bmp
activepagerange 0
