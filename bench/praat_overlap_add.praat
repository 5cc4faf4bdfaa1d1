# Overlap-add resynthesis of a sound with Praat, the peer of the comparison
# script: pitch analysis over the given F0 range, then resynthesis.
form Overlap-add resynthesis
  sentence input in.wav
  sentence output out.wav
  real floor 80
  real ceiling 640
endform
sound = Read from file: input$
manipulation = To Manipulation: 0.01, floor, ceiling
resynthesis = Get resynthesis (overlap-add)
Save as WAV file: output$
