title Doc
filename ./a.pbm
pagename one
filename ./d.gif
activepagerange 1
filename ./e.jpg
filename ./f.pcx
dept  Field Office 
