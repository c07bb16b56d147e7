// kvgui: gui (being written)
