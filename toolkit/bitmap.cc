// kvgui: bitmap (being written)
